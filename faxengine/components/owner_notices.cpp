// Owner notices (see owner_notices.h).
#include "faxengine/components/owner_notices.h"

#include <vector>

namespace ov::faxengine {
namespace {

// Tells every component of `owner`'s tree but `about` itself, depth first,
// in list order. A notice may change a list, so each list is copied first.
template <class Fn>
void TellComponents(const TFxComponentOwner* owner, const TFxComponentOwner* about, Fn tell) {
  std::vector<TFxComponentOwner*> list;
  for (int i = 0; i < owner->ComponentCount(); ++i) list.push_back(owner->Components(i));
  for (TFxComponentOwner* c : list) {
    if (c == about) continue;
    if (auto* taker = dynamic_cast<TFxComponentNotices*>(c)) tell(*taker);
    TellComponents(c, about, tell);
  }
}

}  // namespace

void JoinOwner(TFxComponentOwner* owner, TFxComponentOwner* component) {
  if (!owner) return;
  owner->InsertComponent(component);
  TellComponents(owner, component, [component](TFxComponentNotices& c) { c.ComponentInserted(component); });
}

void LeaveOwner(TFxComponentOwner* owner, TFxComponentOwner* component) {
  if (!owner) return;
  owner->RemoveComponent(component);
  TellComponents(owner, component, [component](TFxComponentNotices& c) { c.ComponentRemoved(component); });
}

}  // namespace ov::faxengine
