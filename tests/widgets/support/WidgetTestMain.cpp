// The main of every widget test: the window system runs headless, so plain ctest works.
#include <gtest/gtest.h>

#include <cstdlib>

#include "telwire/widgets/Application.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testing::InitGoogleTest(&argc, argv);
  telwire::Application().Initialize(argc, argv);
  const int result = RUN_ALL_TESTS();
  telwire::Application().Shutdown();
  return result;
}
