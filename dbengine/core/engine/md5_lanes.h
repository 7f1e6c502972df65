// MD5 of many messages of one length at once: up to sixteen of them side by
// side in the lanes of the processor's 256-bit vectors where it has them
// (AVX2), else one after the other. The digests are those of Md5OfBuffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbengine/core/engine/crypto.h"

namespace ov::dbengine {

// Digests[i] = Md5OfBuffer(Messages[i], Length) for i below Count.
void Md5OfBuffers(const uint8_t* const* messages, size_t length, size_t count, TOVDBDigest* digests);

}  // namespace ov::dbengine
