// The data store windows' side of the system's texts: Windows-1252 inside,
// QString on screen.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace ov::datastore::ui {

inline QString Q(std::string_view text) { return QString::fromUtf8(platform::Cp1252ToUtf8(text)); }
inline std::string S(const QString& text) { return platform::Utf8ToCp1252(text.toStdString()); }

}  // namespace ov::datastore::ui
