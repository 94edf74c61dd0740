"""What pytest needs to find the end-to-end fixtures: the modules under fixtures/ (the updater,
the HTTPS servers, the package publisher, ...) are loaded as plugins, so each can be added without
touching this file. Tests import those modules, never this one."""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent

# tls_server holds no fixtures (the shell scripts run it too); https imports it.
NOT_PLUGINS = {"__init__", "tls_server"}
# Other fixture modules import these at their top, so they are registered first (pytest rewrites the
# asserts only of a module it imports itself).
REGISTERED_FIRST = ("updater",)
pytest_plugins = [f"fixtures.{stem}" for stem in REGISTERED_FIRST] + sorted(
    f"fixtures.{p.stem}" for p in (HERE / "fixtures").glob("*.py")
    if p.stem not in NOT_PLUGINS and p.stem not in REGISTERED_FIRST
)
