# The headers whose records, enumerations and typedefs make up the type
# dictionary. A module that wants its types seen from the console adds its
# header here: one line. Headers they include are read too.
set(KR_TYPE_HEADERS
  base/krtypes.h
  base/pi/pie.h
  base/pi/pit.h
  base/pi/pism.h
  base/pi/pici.h
  base/pi/pisc.h
  base/pi/pidt.h
  base/pi/pif.h
  base/pi/pim.h
  base/gs/gsea.h
  base/gs/gsl.h
  base/gs/gscb.h
  base/gs/gsda.h
  base/gs/gsfr.h
  base/gs/gswm.h
  base/gs/gsdm.h
  base/cp/tsxr.h
  base/cp/cpdata.h
  service/im/imglobal.h
  service/gs/gsh.h
  service/tm/tm.h
  service/jm/jmrec.h
  service/ru/ruqmrec.h
  service/ds/dm/dsdm.h
  service/ds/ii/dsii.h
  service/ds/fj/dsfj.h
  service/cs/csrecords.h
  service/cs/cssession.h
  service/dc/dc.h
  service/ms/ms/ms.h
  service/ps/psdm.h
  service/ti/ti_internal.h
  service/ms/s/mss.h
)
