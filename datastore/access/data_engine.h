// The engine settings of the fax server's database access: client engine,
// lock file "ovdb.lck", the table files ".ovdata", ".ovidx" and ".ovblb"
// (also for temporary tables, which are made in their database), the
// backup and upgrade extensions, and the table buffers as designed (the
// data module doubles them once before any table opens).
#pragma once

#include "dbengine/components/engine/engine_component.h"

namespace ov::datastore {

inline constexpr int32_t kDesignDataBufferSize = 65536;
inline constexpr int32_t kDesignIndexBufferSize = 131072;
inline constexpr int32_t kDesignBlobBufferSize = 65536;

// REQUIRES: the engine is inactive.
void ApplyDataEngineSettings(dbengine::TOVDBEngine& engine);

}  // namespace ov::datastore
