// collect's makedumpfile options, checked against the makedumpfile that
// would run them before a dump is touched: ones it rejects (its own
// --check-params says why) and ones it would ignore (a compression its
// build lacks, as its -v lists: Debian's has no zstd and silently drops -z)
// are refused, rather than found out after the dump's header is cleared.
#pragma once

#include <string>
#include <vector>

// Throws RawdumpError with the reason; a makedumpfile that cannot be run is
// no reason (collect keeps the ELF core then).
void RequireUsableMakedumpfileOptions(const std::string &Makedumpfile,
                                      const std::vector<std::string> &Options);
