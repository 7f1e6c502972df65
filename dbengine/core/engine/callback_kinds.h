// The kinds of the server's callbacks: the 2-byte kind that opens a reply
// with code 11284, which asks the client for something in the middle of a
// request. Both ends of the wire read them from here.
#pragma once

#include <cstdint>

namespace ov::dbengine {

enum : uint16_t {
  CALLBACK_PASSWORD = 0,
  CALLBACK_FILTER = 1,
  CALLBACK_PROGRESS = 2,
  CALLBACK_QUERYPROGRESS = 3,
  CALLBACK_STEPPEDPROGRESS = 4,
  CALLBACK_LOG = 5,
  CALLBACK_DATALOST = 6,
  CALLBACK_PROCEDUREPROGRESS = 7,
  CALLBACK_RECORDERROR = 8,
};

}  // namespace ov::dbengine
