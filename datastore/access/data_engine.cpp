/*
 * Gives an engine the file names, extensions and buffer sizes that the fax server's tables use,
 * before it is started.
 */
#include "datastore/access/data_engine.h"

namespace ov::datastore {

void ApplyDataEngineSettings(dbengine::TOVDBEngine& engine) {
  dbengine::TOVDBEngineInstance& e = engine.Instance();
  e.SetEngineType(dbengine::etClient);
  e.SetLockFileName("ovdb.lck");
  e.SetTableDataExtension(".ovdata");
  e.SetTableIndexExtension(".ovidx");
  e.SetTableBlobExtension(".ovblb");
  // Temporary tables share the extensions of permanent ones and, by the setting further down,
  // their folder too, so an extension doesn't tell them apart.
  e.SetTableDataTempExtension(".ovdata");
  e.SetTableIndexTempExtension(".ovidx");
  e.SetTableBlobTempExtension(".ovblb");
  e.SetTableDataBackupExtension(".ovdbk");
  e.SetTableIndexBackupExtension(".ovibk");
  e.SetTableBlobBackupExtension(".ovbbk");
  e.SetTableDataUpgradeExtension(".ovdup");
  e.SetTableIndexUpgradeExtension(".oviup");
  e.SetTableBlobUpgradeExtension(".ovbup");
  e.SetCreateTempTablesInDatabase(true);
  e.SetMaxTableDataBufferSize(kDesignDataBufferSize);
  e.SetMaxTableIndexBufferSize(kDesignIndexBufferSize);
  e.SetMaxTableBlobBufferSize(kDesignBlobBufferSize);
}

}  // namespace ov::datastore
