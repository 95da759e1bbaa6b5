# Reads the Homebrew formula the way Homebrew reads it, through a small
# stand-in for Homebrew's Formula class, and checks it:
#
#   ruby packaging/check_formula.rb FORMULA [VERSION URL SHA256]
#       the stanzas a release needs: desc, homepage, license "MIT", a url,
#       version and sha256 (with VERSION URL SHA256: exactly these), a
#       livecheck block with a url and a regex that finds VERSION in a line of
#       SHA256SUMS, and a test block that runs --version and status
#   ruby packaging/check_formula.rb FORMULA --install SOURCE PREFIX
#       also runs the formula's own install in the unpacked source tarball
#       SOURCE, into PREFIX laid out as Homebrew lays out a keg, and then its
#       test block against that keg, with the assertions Homebrew's tests use
#
# No Homebrew is needed, only Ruby's standard library; a Mac runs the real
# `brew install` and `brew test`.
require "fileutils"
require "pathname"
require "tmpdir"

def fail!(message)
  warn "formula check failed: #{message}"
  exit 1
end

# What a livecheck block says.
class LivecheckBlock
  attr_reader :values

  def initialize
    @values = {}
  end

  def url(value) = @values[:url] = value
  def regex(value) = @values[:regex] = value
end

# The part of Homebrew's Formula that the formula uses.
class Formula
  class << self
    attr_reader :stanzas

    def inherited(subclass)
      super
      subclass.instance_variable_set(:@stanzas, Hash.new { |hash, key| hash[key] = [] })
    end

    %i[desc homepage url version sha256 license].each do |name|
      define_method(name) { |value| @stanzas[name] << value }
    end

    def depends_on(dependency) = @stanzas[:depends_on] << dependency

    def livecheck(&block)
      check = LivecheckBlock.new
      check.instance_eval(&block)
      @stanzas[:livecheck] << check.values
    end

    def test(&block) = @stanzas[:test] << block
  end

  attr_reader :prefix

  def initialize(prefix, testpath)
    @prefix = Pathname(prefix)
    @testpath = Pathname(testpath)
  end

  def name = "codex-qelvix-config"
  def version = self.class.stanzas[:version].first
  def testpath = @testpath
  def bin = prefix/"bin"
  def share = prefix/"share"
  def man = share/"man"
  def man1 = man/"man1"
  def doc = share/"doc"/name
  def bash_completion = prefix/"etc/bash_completion.d"
  def zsh_completion = share/"zsh/site-functions"

  def std_cmake_args
    %W[-DCMAKE_INSTALL_PREFIX=#{prefix} -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release
       -DCMAKE_FIND_FRAMEWORK=FIRST -Wno-dev -DBUILD_TESTING=OFF]
  end

  def system(*args)
    Kernel.system(*args, out: File::NULL) || fail!("#{args.join(" ")} failed")
  end

  # Homebrew runs the command through the shell and checks its exit status.
  def shell_output(command, status = 0)
    output = `#{command}`
    fail!("#{command} exited with #{$?.exitstatus}, not #{status}") unless $?.exitstatus == status
    output
  end

  def pattern(value) = value.is_a?(Regexp) ? value : Regexp.new(Regexp.escape(value))
  def assert_equal(want, got) = (want == got) || fail!("expected #{want.inspect}, got #{got.inspect}")
  def assert_match(want, got) = pattern(want).match?(got) || fail!("#{want.inspect} not in #{got.inspect}")
  def refute_match(want, got) = !pattern(want).match?(got) || fail!("#{want.inspect} in #{got.inspect}")
  def assert_path_exists(path) = File.exist?(path) || fail!("#{path} does not exist")
  def refute_path_exists(path) = !File.exist?(path) || fail!("#{path} exists")
end

formula_path = ARGV.shift or fail!("usage: check_formula.rb FORMULA [VERSION URL SHA256 | --install SOURCE PREFIX]")
before = Object.constants
load File.expand_path(formula_path)
classes = (Object.constants - before).map { |c| Object.const_get(c) }.select { |c| c.is_a?(Class) && c < Formula }
fail!("#{formula_path} defines #{classes.size} formulae, not one") unless classes.size == 1
formula = classes.first
fail!("the class is #{formula.name}, not CodexQelvixConfig") unless formula.name == "CodexQelvixConfig"
stanzas = formula.stanzas

%i[desc homepage url version sha256 license livecheck test].each do |name|
  fail!("#{name}: #{stanzas[name].size} times, not once") unless stanzas[name].size == 1
end
fail!("license is #{stanzas[:license].first.inspect}, not \"MIT\"") unless stanzas[:license] == ["MIT"]
version = stanzas[:version].first
url = stanzas[:url].first
fail!("the url #{url} is not the source tarball of #{version}") unless url.end_with?("/codex-qelvix-config-#{version}.tar.gz")
fail!("depends_on :macos is missing") unless stanzas[:depends_on].include?(:macos)

livecheck = stanzas[:livecheck].first
fail!("livecheck has no url") unless livecheck[:url].is_a?(String) && livecheck[:url].start_with?("https://")
fail!("livecheck has no regex") unless livecheck[:regex].is_a?(Regexp)
sums_line = "#{"0" * 64}  codex-qelvix-config-#{version}.tar.gz"
darwin_line = "#{"0" * 64}  codex-qelvix-config-#{version}-Darwin-arm64-x86_64.tar.gz"
found = [sums_line, darwin_line].flat_map { |line| line.scan(livecheck[:regex]).flatten }
fail!("livecheck's regex finds #{found.inspect} in SHA256SUMS, not [#{version}]") unless found == [version]

test_source = File.read(formula_path)[/^  test do$.*?^  end$/m] or fail!("no test do block")
["\"--version\"", "\"status\""].each do |word|
  fail!("the test block does not run #{word}") unless test_source.include?(word)
end

if ARGV.first == "--install"
  _, source, prefix = ARGV
  fail!("--install needs SOURCE and PREFIX") unless source && prefix
  keg = formula.new(File.expand_path(prefix), Dir.mktmpdir("formula-test"))
  Dir.chdir(source) { keg.install }
  Dir.chdir(keg.testpath) { keg.instance_eval(&stanzas[:test].first) }
  FileUtils.rm_rf(keg.testpath)
  puts "formula check: #{formula_path} installed into #{prefix} and passed its test block"
else
  want_version, want_url, want_sha256 = ARGV
  if want_version
    fail!("version is #{version}, not #{want_version}") unless version == want_version
    fail!("url is #{url}, not #{want_url}") unless url == want_url
    fail!("sha256 is #{stanzas[:sha256].first}, not #{want_sha256}") unless stanzas[:sha256].first == want_sha256
  end
  fail!("sha256 is not 64 hex digits") if want_version && stanzas[:sha256].first !~ /\A\h{64}\z/
  puts "formula check: #{formula_path} has every stanza a release needs"
end
