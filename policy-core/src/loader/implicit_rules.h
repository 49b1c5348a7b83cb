#pragma once

#include "merge/merge.h"

namespace tarn::policy {

// An allowed program must also be readable, and its directory listable: appends a read rule
// for every allowed exec path without a file rule of its own, and one for every such path's
// parent directory (not "/"). Paths beginning with "**/" name no place and get nothing.
void add_implicit_file_rules(MergedPolicy& merged);

}  // namespace tarn::policy
