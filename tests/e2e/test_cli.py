"""The command line as a user meets it: help, version, usage errors and their exit statuses."""
import pytest


def test_version_and_help(updater):
    # The end-to-end tests run a build with test seams, which says so; a shipping build prints
    # "bm-updater 0.1.0" alone.
    version = updater.run("--version")
    assert (version.returncode, version.stdout) == (0, "bm-updater 0.1.0 (test seams)\n")
    assert updater.run("-V").stdout == "bm-updater 0.1.0 (test seams)\n"
    helped = updater.run("--help")
    assert helped.returncode == 0
    assert helped.stdout.startswith(
        "Brindlemar game client updater\n\nWhen run without a subcommand, automatically updates "
        "and launches the game.")
    for name in ("check", "update", "apply", "launch", "rollback", "status", "cleanup", "install"):
        assert f"  {name} " in helped.stdout


TOP = "Usage: bm-updater [OPTIONS] [SUBCOMMAND]"


@pytest.mark.parametrize("args,env,usage", [
    (["--bogus"], {}, TOP),
    (["frobnicate"], {}, TOP),
    (["check", "--json"], {}, "Usage: bm-updater check [OPTIONS]"),  # options belong before it
    (["apply"], {}, "Usage: bm-updater apply [OPTIONS] STAGING_DIR"),   # STAGING_DIR missing
    (["install"], {}, "Usage: bm-updater install [OPTIONS] PACKAGE"),   # PACKAGE missing
    (["status"], {"QUIET": "1"}, TOP),
    (["status"], {"JSON": "yes"}, TOP),
    (["cleanup"], {"ALL": "TRUE"}, "Usage: bm-updater cleanup [OPTIONS]"),
    (["update", "--no-launch"], {"GUI": ""}, TOP),
    # A flag takes no value on the command line either.
    (["--json=false", "status"], {}, TOP),
    (["--quiet=0", "status"], {}, TOP),
    (["cleanup", "--all=false"], {}, "Usage: bm-updater cleanup [OPTIONS]"),
    (["update", "--no-launch=true"], {}, "Usage: bm-updater update [OPTIONS]"),
])
def test_usage_errors_exit_2(updater, args, env, usage):
    result = updater.run(*args, env=env)
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    assert result.stderr
    # The parser's message, then the usage of the command concerned.
    assert result.stderr.splitlines()[1:] == [usage, "Run with --help for more information."]


def test_flag_variables_true_and_false(updater):
    quiet = updater.run("status", env={"QUIET": "true"})
    assert quiet.returncode == 0
    assert "INFO" not in quiet.stdout and quiet.stdout.startswith("Status: Idle\n")
    loud = updater.run("status", env={"QUIET": "false"})
    assert " INFO bm-updater v" in loud.stdout
    # A flag written on the command line wins over a bad variable.
    assert updater.run("--quiet", "status", env={"QUIET": "1"}).returncode == 0
    # The variables of a subcommand's flags only matter for that subcommand.
    assert updater.run("status", env={"NO_LAUNCH": "bogus", "ALL": "bogus"}).returncode == 0


def test_header_lines_name_channel_and_default_directory(updater):
    result = updater.run("--channel", "int", "status")
    lines = result.stdout.splitlines()
    assert lines[0].endswith(
        f" INFO bm-updater v{lines[1].split('Build: ')[1].split('#')[0]} (test seams) (Player) - "
        "tool: player, "
        f"channel: int (default: dev), install_dir: {updater.home}/.local/share/brindlemar/int")
    assert " INFO Build: " in lines[1]
    assert lines[2].endswith(
        " INFO Signing keys: INT: dev placeholder, GMT: dev placeholder, PTR: dev placeholder, "
        "PROD: dev placeholder, DEV: always skipped")


@pytest.mark.parametrize("args,env,unset,expected", [
    (["status"], {}, ["HOME"], "/tmp/.local/share/brindlemar/dev"),
    (["status"], {"CHANNEL": "ptr"}, [], "{home}/.local/share/brindlemar/ptr"),
    (["--channel", "qa", "status"], {"CHANNEL": "ptr"}, [], "{home}/.local/share/brindlemar/qa"),
    (["status"], {"INSTALL_DIR": "rel/dir"}, [], "rel/dir"),
    (["--install-dir", "/x/y", "status"], {"INSTALL_DIR": "rel/dir"}, [], "/x/y"),
])
def test_directory_resolution(updater, args, env, unset, expected):
    result = updater.run(*args, env=env, unset=unset)
    assert result.returncode == 0, result.stderr
    expected = expected.format(home=updater.home)
    assert f"install_dir: {expected}\n" in result.stdout


def test_colour_unless_no_color(updater):
    coloured = updater.run("status", unset=["NO_COLOR"])
    assert "\x1b[" in coloured.stdout  # even into a pipe
    assert "\x1b[" not in updater.run("status", env={"NO_COLOR": "1"}).stdout
    assert "\x1b[" in updater.run("status", env={"NO_COLOR": ""}).stdout


def test_log_filter_variable(updater):
    # An invalid directive list means "info"; quiet means "warn" whatever the variable says.
    for invalid in ("nonsense=[", "warning", "off", "bm_updater"):
        assert " INFO " in updater.run("status", env={"BM_LOG": invalid}).stdout, invalid
    assert " INFO " not in updater.run("status", env={"BM_LOG": "warn"}).stdout
    assert " INFO " not in updater.run("--quiet", "status", env={"BM_LOG": "debug"}).stdout
    assert " INFO " in updater.run("status", env={"BM_LOG": "warn,bm_updater=info"}).stdout


def test_closed_stdout_does_not_kill_the_process(updater, tmp_path):
    import subprocess
    proc = subprocess.Popen([str(updater.path), "status"], env=updater.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()
    _, err = proc.communicate(timeout=30)
    assert proc.returncode in (0, 1), err
