"""The `apply` command on real .tar.zst packages: which file is taken as the package, the backup, the
installed manifest, the update state, and the staging directory removed on success."""
import json
import pathlib
import re

from fixtures.channel import write_tree
from fixtures.install_state import read_state
from fixtures.log_lines import messages_from
from fixtures.packages import Symlink, make_package, package_of_files

PROTECTED = {".staging", ".backup", "update-state.json"}
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")


def snapshot(root: pathlib.Path, skip_protected=False) -> dict:
    """Every entry below root: relative path -> ("dir", mode) or ("file", mode, bytes)."""
    tree = {}
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root)
        if skip_protected and PROTECTED & set(relative.parts):
            continue
        mode = path.stat().st_mode & 0o7777
        tree[str(relative)] = ("dir", mode) if path.is_dir() else ("file", mode, path.read_bytes())
    return tree


def make_installation(root: pathlib.Path) -> pathlib.Path:
    install = root / "install"
    write_tree(install, {
        "Brindlemar": b"client 1.0\n",
        "manifest.json": b'{"version": "1.0"}',
        "data/level1.dat": b"level one",
        "data/.staging/hidden": b"never backed up",
        "data/deeper/update-state.json": b"never backed up either",
        "data/deeper/.backup/x": b"nor this",
        ".staging/leftover.tar.zst.part": b"partial",
        ".backup/from-last-time": b"previous backup",
    })
    (install / "Brindlemar").chmod(0o755)
    (install / "update-state.json").write_text(json.dumps(
        {"status": "downloading", "new_version": "2.0", "old_version": "1.0", "startup_attempts": 2}))
    return install


def test_apply_from_a_staging_folder_outside_the_installation(updater, tmp_path):
    install = make_installation(tmp_path)
    before = snapshot(install, skip_protected=True)
    staging = tmp_path / "elsewhere" / "staging"
    package = package_of_files(staging / "brindlemar-2.0-linux-x64.tar.zst", {
        "Brindlemar": (b"client 2.0\n", 0o755),
        "data/level2.dat": b"level two",
    })
    staged_manifest = b'{\n  "version": "2.0",\n  "channel": "dev"\n}'
    (staging / "manifest.json").write_bytes(staged_manifest)

    result = updater.run("--install-dir", install, "apply", staging)

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert messages_from(result.stdout, "Applying update...") == [
        "INFO Applying update...",
        "INFO Creating backup...",
        f"INFO Extracting {package}...",
        "INFO Checking for updater self-update...",
        f"INFO No updater binary found in install dir (expected {install}/bm-updater), "
        "skipping self-update",
        "INFO Update applied successfully!",
    ]
    assert not staging.exists() and staging.parent.exists()
    # The backup is the installation as it was, without the protected names at any depth.
    assert snapshot(install / ".backup") == before
    assert "data/.staging" not in before and "data/deeper/.backup" not in before
    after = snapshot(install)
    assert after["Brindlemar"] == ("file", 0o755, b"client 2.0\n")
    assert after["data/level2.dat"][2] == b"level two"
    assert after["data/level1.dat"][2] == b"level one"  # files the package lacks remain
    assert after["manifest.json"][2] == staged_manifest
    assert after[".staging/leftover.tar.zst.part"][2] == b"partial"  # not the staging that was passed
    assert not list(install.glob(".manifest.json*"))
    state = read_state(install)
    assert RFC3339_UTC.match(state.pop("applied_at")), state
    assert state == {"status": "pending", "new_version": "2.0", "old_version": "1.0",
                     "startup_attempts": 0}

    # The staging directory is gone, so a second apply fails when it lists it.
    again = updater.run("--install-dir", install, "apply", staging)
    assert (again.returncode, again.stderr) == (1, "Error: No such file or directory\n")
    assert read_state(install)["status"] == "applying"


def test_only_a_name_ending_in_dot_zst_is_a_package(updater, tmp_path):
    install = make_installation(tmp_path)
    before = snapshot(install)
    staging = tmp_path / "staging"
    for name in ("pkg.tar.zst.part", "pkg.ZST", ".zst", "pkg.tar.download-meta"):
        package_of_files(staging / name, {"Brindlemar": b"wrong package\n"})

    refused = updater.run("--install-dir", install, "apply", staging)

    assert (refused.returncode, refused.stderr) == (1, "Error: No package found in staging directory\n")
    assert messages_from(refused.stdout, "Applying update...") == ["INFO Applying update..."]
    after = snapshot(install)
    assert after.pop("update-state.json") != before.pop("update-state.json")
    assert after == before  # installation and old backup untouched
    assert read_state(install)["status"] == "applying"

    package_of_files(staging / "pkg.tar.zst", {"Brindlemar": b"client 2.0\n"})
    applied = updater.run("--install-dir", install, "apply", staging)
    assert applied.returncode == 0, applied.stderr
    assert (install / "Brindlemar").read_bytes() == b"client 2.0\n"
    assert (install / "manifest.json").read_bytes() == b'{"version": "1.0"}'  # staging had none
    assert not staging.exists()


def test_several_packages_are_refused_naming_them(updater, tmp_path):
    install = make_installation(tmp_path)
    before = snapshot(install)
    staging = tmp_path / "staging"
    package_of_files(staging / "brindlemar-2.0-linux-x64.tar.zst", {"Brindlemar": b"2.0\n"})
    package_of_files(staging / "brindlemar-1.9-linux-x64.tar.zst", {"Brindlemar": b"1.9\n"})

    refused = updater.run("--install-dir", install, "apply", staging)

    assert (refused.returncode, refused.stderr) == (
        1, "Error: More than one package found in staging directory (brindlemar-1.9-linux-x64.tar.zst, "
           "brindlemar-2.0-linux-x64.tar.zst); expected exactly one\n")
    after = snapshot(install)
    after.pop("update-state.json"), before.pop("update-state.json")
    assert after == before
    assert read_state(install)["status"] == "applying"
    assert sorted(p.name for p in staging.iterdir()) == [
        "brindlemar-1.9-linux-x64.tar.zst", "brindlemar-2.0-linux-x64.tar.zst"]


def test_a_staging_folder_holding_the_installation_is_refused(updater, tmp_path):
    """Removing the staging folder after the apply would delete the installation itself."""
    install = make_installation(tmp_path / "games")
    package_of_files(install / "pkg.tar.zst", {"Brindlemar": b"2.0\n"})
    package_of_files(tmp_path / "games" / "pkg.tar.zst", {"Brindlemar": b"2.0\n"})
    (tmp_path / "link-to-games").symlink_to(tmp_path / "games")
    before = snapshot(tmp_path / "games")
    for staging in (install, f"{install}/.", tmp_path / "games", tmp_path / "link-to-games"):
        refused = updater.run("--install-dir", install, "apply", staging)
        assert (refused.returncode, refused.stderr) == (
            1, f"Error: Staging directory {staging} contains the installation directory {install}\n")
        assert snapshot(tmp_path / "games") == before


def test_a_package_link_named_like_a_temporary_never_redirects_the_manifest(updater, tmp_path):
    """Temporary files get fresh names, created exclusively: a link the package brings under any
    name the updater once used for its temporary manifest is left alone."""
    install = make_installation(tmp_path)
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"not the updater's")
    staging = tmp_path / "staging"
    make_package([Symlink(name, str(outside)) for name in (".manifest.json.tmp", "manifest.json.tmp")],
                 staging / "pkg.tar.zst")
    (staging / "manifest.json").write_bytes(b'{"version": "2.0"}')

    result = updater.run("--install-dir", install, "apply", staging)

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert outside.read_bytes() == b"not the updater's"
    assert not (install / "manifest.json").is_symlink()
    assert (install / "manifest.json").read_bytes() == b'{"version": "2.0"}'
    assert sorted(p.name for p in install.glob("*manifest.json*")) == [
        ".manifest.json.tmp", "manifest.json", "manifest.json.tmp"]
