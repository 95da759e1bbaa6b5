# Homebrew formula for codex-qelvix-config.
#
# It builds from the release source tarball. `packaging/release.sh VERSION`
# makes that tarball and writes its `url` and `sha256` below; publish the
# tarball at that url before the formula goes into a tap.
class CodexQelvixConfig < Formula
  desc "Points the Codex desktop app at the Qelvix relay"
  homepage "https://qelvix.com/"
  url "https://qelvix.com/downloads/codex-qelvix-config/codex-qelvix-config-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"

  depends_on "cmake" => :build
  depends_on "nlohmann-json" => :build
  # SHA-256 comes from CommonCrypto, part of macOS: nothing to depend on at run time.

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

    assert_equal <<~EOS, run.call("--help", 0)
      Usage:
        codex-qelvix-config            进入交互式配置向导
        codex-qelvix-config status     检查当前 Codex Qelvix 配置状态
    EOS

    # A home without Codex files: unconfigured, exit status 0, nothing written.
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
    assert_path_exists bash_completion/"codex-qelvix-config"
    assert_path_exists zsh_completion/"_codex-qelvix-config"
  end
end
