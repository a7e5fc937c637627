/*
 * Hands out one Interface, built on first call and shared by all callers.
 */
#include "PANELHOST/src/Interface.h"

Interface* Interface::instance() {
  static Interface s_instance;
  return &s_instance;
}
