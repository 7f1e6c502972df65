// The row type of the send and receive machines' state tables, and the
// check that a table lists every state of its enumeration.
//
// Both machines run one pass per state at a time: a state that waits for the
// modem first reads a reply (and meets the reply time-out), then the state's
// action runs, then the row says what follows. send_fax_state.h and
// receive_states.h hold the two tables; send_fax.cpp and receive_fax.cpp
// dispatch on the state, one function per state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov::faxengine {

// What a machine does after a state's action.
enum class TAfterState : uint8_t {
  RunAgain,    // another pass at once
  Return,      // back to the dispatcher; a trigger or received bytes call again
  WhileInput,  // another pass only while received bytes wait
};

struct TStateRow {
  uint8_t State;       // the state's ordinal: row i is state i
  const char* Name;    // the state's name in the log; null where the machine prints none
  bool ReadsResponse;  // a modem reply is collected first, and the reply time-out applies
  bool TakesError;     // an ERROR reply goes to the state's action instead of ending the session
  TAfterState After;
};

// True when `rows` holds exactly `stateCount` rows and row i is state i, so
// that a missing, extra or misplaced row fails a static_assert.
template <std::size_t N>
constexpr bool ListsEveryState(const TStateRow (&rows)[N], int stateCount) {
  if (static_cast<std::size_t>(stateCount) != N) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (rows[i].State != i) return false;
  return true;
}

}  // namespace ov::faxengine
