// The reason of a failure of the operating system, said in French for the
// user (the launcher's refusals, the server's bind error).
#pragma once

#include <string>
#include <system_error>

namespace corvanthel::support {

// A short French phrase for the error, without a capital or a final point
// ("permission refusée", "système de fichiers en lecture seule"); an error
// without a phrase of its own gives "erreur du système n° <code>".
std::string french_reason(const std::error_code& error);

}  // namespace corvanthel::support
