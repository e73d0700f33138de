/*
 * Turns a Qt timer into OnTimer calls made through the application's Dispatch; the timer runs only
 * while enabled with an interval above zero.
 */
#include "telwire/widgets/Timer.h"

#include <QTimer>

#include "telwire/widgets/Application.h"

namespace telwire {

TTimer::TTimer(TComponent* owner) : TComponent(owner), timer_(std::make_unique<QTimer>()) {
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { Tick(); });
  Update();
}

TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Update();
}

void TTimer::SetInterval(int milliseconds) {
  interval_ = milliseconds;
  Update();
}

void TTimer::Tick() {
  if (!enabled_) return;
  Application().Dispatch([this] {
    if (OnTimer) OnTimer(this);
  });
}

void TTimer::Update() {
  if (enabled_ && interval_ > 0) {
    // Starting a running timer restarts it, so setting either property begins a full interval
    // anew.
    timer_->start(interval_);
  } else {
    timer_->stop();
  }
}

}  // namespace telwire
