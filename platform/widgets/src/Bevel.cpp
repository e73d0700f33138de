#include "telwire/widgets/Bevel.h"

#include <QFrame>

namespace telwire {

TBevel::TBevel(TComponent* owner) : TControl(owner, new QFrame, false) {
  auto* frame = static_cast<QFrame*>(Widget());
  frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
  frame->setAttribute(Qt::WA_TransparentForMouseEvents);
}

}  // namespace telwire
