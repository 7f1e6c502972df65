/*
 * Builds the modem command text of a session by editing a copy of the given string. The send
 * string starts empty and takes the speaker, S7 and S11 settings in turn before "AT" goes in
 * front. The receive string starts from the operator's own text and gets just the speaker edit and
 * the "AT".
 */
#include "jobs/modem/modem_init.h"

namespace ov::jobs {

namespace {

// `name` and the value in place of the first `name` and its digits, or
// appended when the text has none.
std::string SetRegister(std::string_view init, std::string_view name, int32_t value) {
  std::string text(init);
  const std::string setting = std::string(name) + std::to_string(value);
  const size_t at = text.find(name);
  if (at == std::string::npos) return text + setting;
  // The old digits go with the name: "S7=30M1" set to 60 gives "S7=60M1", with nothing of the 30
  // left behind.
  size_t end = at + name.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return text.replace(at, end - at, setting);
}

}  // namespace

std::string TModemInit::SpeakerOff(std::string_view init) {
  std::string text(init);
  if (text.empty()) return "M0";
  if (text.find("M0") != std::string::npos) return text;
  for (const char* loud : {"M1", "M2", "M3"}) {
    const size_t at = text.find(loud);
    if (at != std::string::npos) return text.replace(at, 2, "M0");
  }
  // In front of the commands: after a leading "AT", which must stay first.
  const size_t front = text.compare(0, 2, "AT") == 0 ? 2 : 0;
  // "ATS7=60" becomes "ATM0S7=60".
  return text.insert(front, "M0");
}

std::string TModemInit::SetS7(std::string_view init, int32_t seconds) { return SetRegister(init, "S7=", seconds); }

std::string TModemInit::SetS11(std::string_view init, int32_t milliseconds) {
  return SetRegister(init, "S11=", milliseconds);
}

std::string SendInitString(bool speakerOff, int32_t waitToConnect, bool adjustDialingSpeed, int32_t s11) {
  std::string init;
  if (speakerOff) init = TModemInit::SpeakerOff(init);
  init = TModemInit::SetS7(init, waitToConnect);
  if (adjustDialingSpeed) init = TModemInit::SetS11(init, s11);
  // With the speaker off, 60 and an S11 of 120 the text is "M0S7=60S11=120" here and leaves as
  // "ATM0S7=60S11=120".
  if (init.find("AT") == std::string::npos) init = "AT" + init;
  return init;
}

std::string ReceiveInitString(std::string_view receiveInit, bool speakerOff) {
  std::string init(receiveInit);
  if (speakerOff) init = TModemInit::SpeakerOff(init);
  // With the speaker off an empty setting is already "M0" here and becomes "ATM0".
  if (!init.empty() && init.find("AT") == std::string::npos) init = "AT" + init;
  return init;
}

}  // namespace ov::jobs
