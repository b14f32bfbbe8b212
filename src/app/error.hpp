#pragma once
// The error that ends the program: a message plus the chain of underlying causes, printed by
// main as "Error: <message>" followed by the causes under "Caused by:".

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace depthscope::app {

class AppError : public std::runtime_error {
 public:
  explicit AppError(const std::string& message, std::vector<std::string> causes = {})
      : std::runtime_error(message), causes_(std::move(causes)) {}

  // An error with `context` as its message whose causes are `inner`'s message and, when `inner`
  // is an AppError, its causes: AppError::wrap("Failed to connect to IBKR", e).
  static AppError wrap(const std::string& context, const std::exception& inner) {
    std::vector<std::string> causes{inner.what()};
    if (const auto* app = dynamic_cast<const AppError*>(&inner)) {
      causes.insert(causes.end(), app->causes_.begin(), app->causes_.end());
    }
    return AppError(context, std::move(causes));
  }

  // Underlying causes, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // The text main prints on standard error, final line feed included:
  //   Error: <message>
  //
  //   Caused by:
  //       <cause>            (one cause)
  //       0: <cause>         (several, numbered)
  std::string report() const {
    std::string out = "Error: ";
    out += what();
    out += '\n';
    if (!causes_.empty()) {
      out += "\nCaused by:\n";
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += "    ";
        if (causes_.size() > 1) out += std::to_string(i) + ": ";
        out += causes_[i];
        out += '\n';
      }
    }
    return out;
  }

 private:
  std::vector<std::string> causes_;
};

}  // namespace depthscope::app
