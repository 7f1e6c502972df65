// The modem init strings of a fax session: the speaker switched off, the
// dial wait (S7) and the dialling speed (S11) put into a command text, and
// the two rules that build the send and the receive init string from a
// modem's settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::jobs {

class TModemInit {
 public:
  // "M0" for an empty text; a text holding "M0" stays; else the first "M1",
  // or failing that "M2", or "M3", becomes "M0"; with none "M0" goes in
  // front of the commands (after a leading "AT").
  static std::string SpeakerOff(std::string_view init);
  // "S7=" and the value appended, or put in place of the first "S7=" and
  // the digits after it.
  static std::string SetS7(std::string_view init, int32_t seconds);
  // The same for "S11=".
  static std::string SetS11(std::string_view init, int32_t milliseconds);
};

// Empty, M0 with "Speaker Off", S7 with "Wait to connect", S11 only with
// "Adjust Dialing Speed", and "AT" in front unless the text has it.
std::string SendInitString(bool speakerOff, int32_t waitToConnect, bool adjustDialingSpeed, int32_t s11);
// "Receive Init", M0 with "Speaker Off", "AT" in front of a text without it;
// an empty text stays empty.
std::string ReceiveInitString(std::string_view receiveInit, bool speakerOff);

}  // namespace ov::jobs
