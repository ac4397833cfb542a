#include "pass_eval.h"

namespace emu {

PassResult evaluate_pass(const PassInput &, std::uint32_t) { return {}; }

}  // namespace emu
