#include "telwire/widgets/Bevel.h"

#include <QFrame>

namespace telwire {

TBevel::TBevel(TComponent* owner) : TControl(owner, new QFrame, false) {
  auto* frame = static_cast<QFrame*>(Widget());
  // Lowered: one dark line along the top and left, one light line along the bottom and right.
  frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  frame->setLineWidth(1);
  frame->setAttribute(Qt::WA_TransparentForMouseEvents);
}

}  // namespace telwire
