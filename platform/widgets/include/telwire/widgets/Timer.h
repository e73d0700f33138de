#pragma once
// The timer.

#include <memory>

#include "telwire/widgets/Component.h"

class QTimer;

namespace telwire {

/// Runs OnTimer every Interval milliseconds while enabled, on the window's thread.
class TTimer : public TComponent {
 public:
  /// Enabled, 1000 milliseconds.
  explicit TTimer(TComponent* owner);
  ~TTimer() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  int Interval() const { return interval_; }
  /// 0 stops the ticks.
  void SetInterval(int milliseconds);
  /// Delivers one tick now, as the clock would: OnTimer runs only when the timer is enabled.
  void Tick();

  TNotifyEvent OnTimer;

 private:
  void Update();
  std::unique_ptr<QTimer> timer_;
  bool enabled_ = true;
  int interval_ = 1000;
};

}  // namespace telwire
