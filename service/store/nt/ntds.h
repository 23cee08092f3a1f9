// The NT store's data source as the store front uses it. Not built yet:
// seams (ntds_seam.cpp).
#pragma once

struct __tmpmPolicySpecStruct;

// Asks the journal writer for a transaction marker in the task's journal.
void _ntdsTransactionMarkerSet(__tmpmPolicySpecStruct* spec);
