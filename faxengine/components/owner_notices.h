// Owner notices: how the components of one owner keep their links to each
// other sound.
//
// A component that joins an owner, or leaves it, tells every component of
// the owner (and the components those own) that takes notices: a fax
// component links a port, a status window or a history log that joins and
// drops each when it leaves (a session on a leaving port ends first); a
// status window and a history log drop a fax component that leaves. The
// serial port, the fax components, the status windows and the history logs
// join in their constructors and leave at the start of their destructors,
// while they are still whole, so no link outlives what it points to.
//
// Only the owner's tree is told: a link made by hand to a component of
// another owner is the maker's to undo.
#pragma once

#include "faxengine/components/com_port.h"

namespace ov::faxengine {

// What a component that takes notices overrides. Notices come on the thread
// that creates or destroys the component.
class TFxComponentNotices {
 public:
  // `component` joined the owner.
  virtual void ComponentInserted(TFxComponentOwner* /*component*/) {}
  // `component` is leaving the owner; it is still whole.
  virtual void ComponentRemoved(TFxComponentOwner* /*component*/) {}

 protected:
  ~TFxComponentNotices() = default;
};

// Adds `component` to `owner`'s list, then tells the owner's components.
// Nothing without an owner.
void JoinOwner(TFxComponentOwner* owner, TFxComponentOwner* component);
// Takes `component` off `owner`'s list, then tells the owner's components.
void LeaveOwner(TFxComponentOwner* owner, TFxComponentOwner* component);

}  // namespace ov::faxengine
