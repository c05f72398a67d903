#include "corvanthel/support/system_errors.hpp"

#include <cerrno>

namespace corvanthel::support {

std::string french_reason(const std::error_code& error) {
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

}  // namespace corvanthel::support
