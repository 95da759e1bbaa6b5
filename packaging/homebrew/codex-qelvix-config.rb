# Homebrew formula for codex-qelvix-config.
#
# This file is a template: its version, url and sha256 are those of no
# release. `packaging/release.sh VERSION` writes the filled-in formula beside
# the release's tarballs (codex-qelvix-config.rb, listed in SHA256SUMS) and
# into the release's tap (homebrew-tap.git, Formula/codex-qelvix-config.rb),
# which users tap from the place the tarballs are published.
class CodexQelvixConfig < Formula
  desc "Points the Codex desktop app at the Qelvix relay"
  homepage "https://qelvix.com/"
  url "https://qelvix.com/downloads/codex-qelvix-config/codex-qelvix-config-0.0.0.tar.gz"
  version "0.0.0"
  sha256 "to be filled in by packaging/release.sh"
  license "MIT"

  # Each release lists its tarballs in SHA256SUMS, where the newest version
  # is read.
  livecheck do
    url "https://qelvix.com/downloads/codex-qelvix-config/SHA256SUMS"
    regex(/codex-qelvix-config[._-]v?(\d+(?:\.\d+)+)\.t/i)
  end

  # The tool reads the Codex desktop app's files on a Mac and uses CommonCrypto.
  depends_on :macos
  depends_on "cmake" => :build
  depends_on "nlohmann-json" => :build
  # SHA-256 comes from CommonCrypto, part of macOS: nothing to depend on at run
  # time. The TOML parser is in the source tree (third_party/tomlplusplus).

  def install
    args = %W[
      -DCODEX_BUILD_TESTS=OFF
      -DCODEX_BASH_COMPLETION_DIR=#{bash_completion}
      -DCODEX_ZSH_COMPLETION_DIR=#{zsh_completion}
    ]
    system "cmake", "-S", ".", "-B", "build", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    ENV["CODEX_QELVIX_CONFIG_HOME"] = testpath.to_s
    # The tool writes UTF-8 whatever the locale of the test.
    run = ->(*args, status) { shell_output([bin/"codex-qelvix-config", *args].join(" "), status).force_encoding("UTF-8") }

    assert_equal "codex-qelvix-config #{version}\n", run.call("--version", 0)

    # A scratch home without Codex files: unconfigured, exit status 0,
    # nothing written.
    output = run.call("status", 0)
    assert_match "Codex Dir: #{testpath}/.codex\n", output
    assert_match "State: unconfigured\n", output
    refute_match "发现问题:", output
    refute_path_exists testpath/".codex"

    # Only an auth.json that is not an API-key login: broken, exit status 1.
    (testpath/".codex").mkpath
    (testpath/".codex/auth.json").write "{}\n"
    output = run.call("status", 1)
    assert_match "State: broken\n", output
    assert_match "- 缺少 config.toml。\n", output
    assert_match "- auth.json 的 auth_mode 不是 apikey。\n", output

    assert_path_exists man1/"codex-qelvix-config.1"
    assert_path_exists man/"zh_CN.UTF-8/man1/codex-qelvix-config.1"
    assert_path_exists doc/"GUIDE.zh_CN.md"
    assert_path_exists doc/"LICENSE"
    assert_path_exists doc/"THIRD_PARTY_NOTICES"
    assert_path_exists bash_completion/"codex-qelvix-config"
    assert_path_exists zsh_completion/"_codex-qelvix-config"
  end
end
