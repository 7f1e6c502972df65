// Definitions shared with the network clients: cover-page actions, the states
// of an e-mail-submitted job and where a job came from.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string_view>

namespace ov::foundation {

// Cover page check boxes.
enum TCoverAction : uint8_t { caUrgent, caReview, caComment, caReply, caRecycle };
using TCoverActions = std::bitset<5>;  // indexed by TCoverAction

// State of an e-mail-submitted job item.
enum TRemoteSubmitStatus : uint8_t { rsNone, rsJobSubmitted, rsJobProcessed };

// Job sources 0 to 13: display texts and names.
inline constexpr std::array<std::string_view, 14> JobSourceTexts = {
    "Normal Fax", "Email", "Inline Email", "Virtual Fax", "Web Fax", "Capture Image", "Queue Demand",
    "Queue Scheduled", "Forwarded", "Fax Server", "Manual Fax", "Remote Submit", "Unknown", "Internet Fax Svc",
};
inline constexpr std::array<std::string_view, 14> JobSourceNames = {
    "frNormal", "frEmail", "frInlineEmail", "frVirtualFax", "frWebFax", "frCaptureImage", "frQueueDemand",
    "frQueueScheduled", "frForwarded", "frServer", "frManual", "frRemoteSubmit", "frUnknown", "friFax",
};

}  // namespace ov::foundation
