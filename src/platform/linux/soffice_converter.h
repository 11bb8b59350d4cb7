// Office documents to PDF with LibreOffice headless. Each conversion runs in a private profile
// folder (0700) whose settings put macro security at its highest and turn macros off, and,
// where bubblewrap can make one, in a network namespace of its own, so a document can neither
// run code nor reach out. A conversion that takes longer than its limit is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/preview.h"

namespace orvanta::platform::linux_shell {

inline constexpr std::chrono::seconds kConversionLimit{60};

class SofficeConverter final : public DocumentConverter {
 public:
  // Nothing when soffice is not on PATH. The profile folder is made on first use.
  static std::unique_ptr<SofficeConverter> find(std::filesystem::path profile,
                                                std::chrono::seconds limit = kConversionLimit);

  Result<std::filesystem::path> to_pdf(const std::filesystem::path& document,
                                       const std::filesystem::path& out_folder) override;

  bool network_sandboxed() const { return bwrap_.has_value(); }

 private:
  SofficeConverter(std::string soffice, std::optional<std::string> bwrap,
                   std::filesystem::path profile, std::chrono::seconds limit)
      : soffice_(std::move(soffice)),
        bwrap_(std::move(bwrap)),
        profile_(std::move(profile)),
        limit_(limit) {}
  Status prepare_profile();

  std::string soffice_;
  std::optional<std::string> bwrap_;  // bubblewrap, when it can unshare the network here
  std::filesystem::path profile_;
  std::chrono::seconds limit_;
};

}  // namespace orvanta::platform::linux_shell
