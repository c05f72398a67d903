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

// Whether the error is the system's refusal to open one more file for lack
// of descriptors: EMFILE (this process) or ENFILE (the whole system).
bool lacks_descriptors(int error_number) noexcept;
bool lacks_descriptors(const std::error_code& error) noexcept;

}  // namespace corvanthel::support
