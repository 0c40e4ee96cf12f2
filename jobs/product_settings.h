// The product's settings beside the job list: keys of the store that a
// person changes through a front-end (tolvernctl settings, the settings
// window), which -w stores from the front-end's "productSettings" answer
// (admin/pane_contract.h) after checking each (admin/stored_configuration.h).
#pragma once

#include "jobs/run_metrics.h"

namespace tolvern {

/// Whether the people logged in to a desktop are told of a run that went
/// wrong (notify/): a boolean; absent counts as true.
inline constexpr char kNotifyOnFailureKey[] = "Notify on failure";

/// Every product setting -w stores: kNotifyOnFailureKey and kMetricsFileKey
/// (the run metrics' textfile, jobs/run_metrics.h).
inline constexpr const char* kProductSettingKeys[] = {kNotifyOnFailureKey, kMetricsFileKey};

}  // namespace tolvern
