#pragma once
// The root of every component: an integer Tag, and an owner that destroys what it owns.

#include <functional>
#include <vector>

namespace telwire {

/// The root class: what an event handler receives as its sender.
class TObject {
 public:
  virtual ~TObject() = default;
};

/// An event with no arguments beyond the component that raised it.
using TNotifyEvent = std::function<void(TObject* sender)>;

/// A component: owned by another component (or by nobody), destroyed with its owner.
class TComponent : public TObject {
 public:
  /// Registers the new component with its owner, which destroys it; nullptr for none.
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  /// A free integer for the program's own use; 0 at creation.
  int Tag = 0;

  TComponent* Owner() const { return owner_; }

 protected:
  /// Destroys the owned components, the last created first. Derived classes whose parts the
  /// owned components may reach call it first in their destructor.
  void DestroyComponents();

 private:
  TComponent* owner_;
  std::vector<TComponent*> owned_;
};

}  // namespace telwire
