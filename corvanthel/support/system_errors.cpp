/*
 * Turns operating system errors into French phrases and finds the error code behind a caught
 * exception. The exception_ptr overloads rethrow to reach the exception, the exception overloads
 * reduce it to an error_code, and the descriptor test ends on the bare error number. An empty
 * error_code stands for a failure with no known system cause; its value 0 is neither EMFILE nor
 * ENFILE, so the descriptor test answers false for it.
 */
#include "corvanthel/support/system_errors.hpp"

#include <cerrno>

namespace corvanthel::support {

std::string french_reason(const std::error_code& error) {
  // The numbers are errno values only in these two categories. A library's own category may give
  // 13 another meaning, so it must not read as EACCES.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    switch (error.value()) {
      case EACCES:
      case EPERM:
        return "permission refusée";
      case EROFS:
        return "système de fichiers en lecture seule";
      case EEXIST:
        return "un fichier qui n'est pas un répertoire porte ce nom";
      case ENOTDIR:
        return "un élément du chemin n'est pas un répertoire";
      case EISDIR:
        return "un répertoire porte ce nom";
      case EINVAL:
        return "argument invalide";
      case ENOENT:
        return "chemin introuvable";
      case ENOSPC:
        return "plus de place sur le disque";
      case EDQUOT:
        return "quota de disque dépassé";
      case ENAMETOOLONG:
        return "nom trop long";
      case ELOOP:
        return "trop de liens symboliques";
      case EFAULT:
        return "adresse mémoire invalide";
      case EIO:
        return "erreur d'entrée-sortie";
      case EADDRINUSE:
        return "adresse déjà utilisée";
      case EADDRNOTAVAIL:
        return "adresse indisponible";
      case EMFILE:
        return "trop de fichiers ouverts par le programme";
      case ENFILE:
        return "trop de fichiers ouverts sur le système";
      default:
        break;
    }
  }
  return "erreur du système n° " + std::to_string(error.value());
}

bool lacks_descriptors(int error_number) noexcept { return error_number == EMFILE || error_number == ENFILE; }

bool lacks_descriptors(const std::error_code& error) noexcept {
  return (error.category() == std::generic_category() || error.category() == std::system_category()) &&
         lacks_descriptors(error.value());
}

std::error_code system_cause_of(const std::exception& failure) noexcept {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) return system->code();
  // SystemCause does not derive from std::exception, so this cast succeeds only when the thrown
  // object inherits publicly from both. An object that is also a std::system_error has already
  // answered with its code().
  if (const auto* caused = dynamic_cast<const SystemCause*>(&failure)) return caused->system_cause();
  return {};
}

std::error_code system_cause_of(const std::exception_ptr& failure) noexcept {
  // std::rethrow_exception requires a non-null pointer. Below, both handlers return, so the
  // rethrown exception cannot leave this noexcept function.
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return system_cause_of(error);
  } catch (...) {
    return {};
  }
}

bool lacks_descriptors(const std::exception& failure) noexcept { return lacks_descriptors(system_cause_of(failure)); }

bool lacks_descriptors(const std::exception_ptr& failure) noexcept {
  return lacks_descriptors(system_cause_of(failure));
}

}  // namespace corvanthel::support
