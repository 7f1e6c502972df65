// The operator interface routines that work on widgets: hiding or disabling
// a control with all its children, keeping a form on the desktop, measuring a
// text for a column, and the folder picker. Main thread only.
#pragma once

#include <QFont>
#include <QString>
#include <string>

class QWidget;

namespace ov::foundation::ui {

// Sets the control and every control inside it, at any depth, visible or hidden.
void HideControlTree(QWidget* control, bool hide);
// Sets the control and every control inside it enabled or disabled.
void EnableControlTree(QWidget* control, bool enable);

// Moves a form in the normal window state back onto the virtual desktop
// (KeepRectOnScreen); minimised, maximised and full-screen forms stay.
void KeepFormOnScreen(QWidget* form);

// The width in pixels of the text in the font, plus 15 percent.
int TextWidthWithMargin(const QString& text, const QFont& font);

// The folder picker titled `title`, starting at the program's drive
// ($OV_ROOT). True with the chosen folder (Windows-1252) when confirmed.
bool BrowseForFolder(std::string& folder, const std::string& title);

}  // namespace ov::foundation::ui
