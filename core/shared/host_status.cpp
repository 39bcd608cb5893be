/*
 * Builds the capability set in which each automation feature is announced.
 */
#include "core/shared/host_status.h"

namespace core::shared {

AutomationCapabilities AutomationCapabilities::all() {
  // Values go by position; a flag added to the struct stays false without another entry here.
  return {true, true, true, true, true, true, true, true, true,
          true, true, true, true, true, true, true, true};
}

} // namespace core::shared
