// The command line of a start that runs nothing: "--help" and "--version" answer on standard output and end
// there, before the interface or the single-instance lock is touched.
#include <string>

#include "build_settings.hpp"
#include "lib/shell.hpp"

namespace quillbarrow_lib {

std::string usage_text() {
  std::string text = "Utilisation : quillbarrow [OPTION]\n"
                     "QuillBarrow, la table de sons de votre groupe.\n"
                     "\n"
                     "Options :\n"
                     "  --hidden      démarrer sans afficher la fenêtre (dans la zone de notification)\n";
  if (build::kTestBuild) text += "  --automation  accepter le pilotage par WebDriver (version de test)\n";
  text += "  --help        afficher cette aide et quitter\n"
          "  --version     afficher la version et quitter\n"
          "\n"
          "Lancer QuillBarrow alors qu’il est déjà ouvert ramène sa fenêtre au premier plan.\n";
  return text;
}

std::optional<std::string> command_line_answer(const std::vector<std::string>& args) {
  // The first of the two that is given wins; every other argument is left to the start (and ignored there).
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return usage_text();
    if (args[i] == "--version") return std::string(build::kProductName) + " " + build::kVersion + "\n";
  }
  return std::nullopt;
}

}  // namespace quillbarrow_lib
