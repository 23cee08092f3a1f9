// kruninst: nothing beyond the checking core it links whole.
