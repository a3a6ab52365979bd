// The board's data set: record layouts of its files, the process-wide
// DataSet, the record-file families, loading and release, and the fatal hook.
// This header brings in the five that hold them; a caller may include only
// the one it needs.
//
//   zarn/datafiles.h  the one list of the board's data files (DataFile),
//                     their names and board paths
//   zarn/records.h    the record layouts and their fields
//   zarn/dataset.h    DataSet and dataSet, Access, LoadOptions, loading and
//                     release
//   zarn/families.h   the record-file families, the windows of records and
//                     the single-record files
//   zarn/failure.h    the fatal hook, the ready handlers and the record of
//                     the last failure
//
// Every file is opened deny-none through openShared and every record moves
// through lockedRead / lockedWrite (a scan's window of records through the
// same lock, read and unlock), so the board's nodes keep using the files
// while ZARN does. Fatal conditions end through fatalHandler: the process
// ends (defaultFatal, fatalToStderr), or a DataSetError is thrown
// (fatalToException).
//
// One board per process, used from one thread: the data set is one
// process-wide object (dataSet), and only a scan of zarn/recordscan.h reads
// it on several threads. A tool that works on several boards at once runs
// one process per board.
#pragma once

#include "zarn/datafiles.h"
#include "zarn/dataset.h"
#include "zarn/failure.h"
#include "zarn/families.h"
#include "zarn/records.h"
#include "zarn/shareio.h"
