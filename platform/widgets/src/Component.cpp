#include "telwire/widgets/Component.h"

#include <algorithm>

namespace telwire {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->owned_.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) std::erase(owner_->owned_, this);
}

void TComponent::DestroyComponents() {
  while (!owned_.empty()) delete owned_.back();  // each one leaves the list as it goes
}

}  // namespace telwire
