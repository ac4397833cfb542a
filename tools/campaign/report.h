// The campaign's page: one HTML file with its plots as inline SVG and its
// styles inline, nothing loaded from elsewhere, so that it opens from a
// shared folder or a mail as it is.
#pragma once

#include <string>

#include "merge.h"

namespace campaign {

std::string report_html(const Merged &m);

}  // namespace campaign
