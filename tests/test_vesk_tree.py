"""GET /vesk/tree served by a real aiohttp application on loopback, and the guarded
registration of the route while project_drop loads."""

import asyncio
import importlib
import inspect
import json
import os
import pathlib
import sys
import types

import aiohttp
import pytest
import torch
from aiohttp import web

import server
from conftest import printed

MODULE = "bridge.project_drop"
pytestmark = pytest.mark.filterwarnings("error")
NOTICE = "[Vesk Bridge] /vesk/tree route not registered: "


def fresh_import(monkeypatch):
    """Imports project_drop anew; the test's monkeypatch restores the module table after."""
    monkeypatch.delitem(sys.modules, MODULE, raising=False)
    monkeypatch.setattr(sys, "path", list(sys.path))
    return importlib.import_module(MODULE)


@pytest.fixture
def drop(monkeypatch):
    """project_drop loaded into a fresh host route table."""
    monkeypatch.setattr(server.PromptServer.instance, "routes", web.RouteTableDef())
    return fresh_import(monkeypatch)


@web.middleware
async def passthrough(request, handler):
    # The host wraps every handler in middlewares like this one.
    return await handler(request)


def fetch(params=None):
    """One GET /vesk/tree over loopback: (status, content type, JSON or text)."""

    async def run():
        app = web.Application(middlewares=[passthrough])
        app.add_routes(server.PromptServer.instance.routes)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = runner.addresses[0][1]
        try:
            async with aiohttp.ClientSession() as session:
                async with session.get(f"http://127.0.0.1:{port}/vesk/tree",
                                       params=params) as answer:
                    body = await answer.text()
                    return answer.status, answer.content_type, body
        finally:
            await runner.cleanup()

    status, kind, body = asyncio.run(run())
    return status, kind, json.loads(body) if status == 200 else body


def tree(params=None):
    status, kind, answer = fetch(params)
    assert (status, kind) == (200, "application/json")
    assert list(answer) == ["tree", "root", "current_abs", "recents"]
    return answer


def folder(path, *children):
    return {"name": path.name, "path": str(path), "children": list(children)}


def mkdirs(base, *names):
    for name in names:
        (base / name).mkdir(parents=True, exist_ok=True)


@pytest.fixture
def vesk(tmp_path, monkeypatch):
    """HOME with an empty Vesk folder; the projects live in tmp_path/projects."""
    home = tmp_path / "home"
    folder = home / "Documents" / "Vesk"
    folder.mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    return folder


@pytest.fixture
def projects(tmp_path, vesk, drop):
    """A projects root named by .vesk_root, with an active project and a recent folder."""
    root = tmp_path / "projects"
    mkdirs(root, "Film/shots/010", "Spot")
    (vesk / ".vesk_root").write_text(f"  {root}\n", encoding="utf-8")
    return root


class TestRegistration:
    def test_the_route_holds_a_coroutine_function(self, drop):
        (route,) = list(server.PromptServer.instance.routes)
        assert (route.method, route.path, route.handler) == ("GET", "/vesk/tree", drop._vesk_tree)
        assert drop._vesk_tree.__name__ == "_vesk_tree"
        assert asyncio.iscoroutinefunction(drop._vesk_tree)
        if hasattr(inspect, "markcoroutinefunction"):
            assert inspect.iscoroutinefunction(drop._vesk_tree)
        assert drop._HIDDEN_FOLDERS == {"_delivery", "_strips", "images", "video", "_workflows",
                                        "3d", "sound", "_reports"}
        assert drop.PromptServer is server.PromptServer and drop.web is web

    def test_awaiting_the_handler_answers_once(self, drop, vesk):
        (vesk / "output").mkdir()
        request = types.SimpleNamespace(rel_url=types.SimpleNamespace(query={}))
        call = drop._vesk_tree(request)

        async def twice():
            answer = await call
            with pytest.raises(RuntimeError, match="already awaited"):
                await call
            return answer

        answer = asyncio.run(twice())
        assert isinstance(answer, web.Response)
        assert json.loads(answer.text)["root"] == str(vesk / "output")

    @pytest.mark.parametrize("broken, bound", [
        ("server", []),
        ("aiohttp", ["PromptServer"]),
        ("routes", ["PromptServer", "web", "_HIDDEN_FOLDERS"]),
    ])
    def test_a_host_without_the_route_still_loads(self, monkeypatch, capsys, core, broken, bound):
        if broken == "routes":
            monkeypatch.setattr(server.PromptServer.instance, "routes", object())
            message = "'object' object has no attribute 'get'"
        else:
            monkeypatch.setitem(sys.modules, broken, None)
            message = f"import of {broken} halted; None in sys.modules"
        module = fresh_import(monkeypatch)
        assert printed(capsys) == [NOTICE + message]
        names = [n for n in vars(module) if not n.startswith("__")]
        assert names[names.index("folder_paths") + 1:] == bound + [
            "VeskSendToVeskNode", "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        module.VeskSendToVeskNode().save(images=torch.zeros(1, 2, 2, 3))
        assert (core.base_dir / "images" / "shot_001.png").exists()

    def test_an_interrupt_is_not_swallowed(self, monkeypatch):
        class Routes:
            def get(self, path):
                raise KeyboardInterrupt

        monkeypatch.setattr(server.PromptServer.instance, "routes", Routes())
        with pytest.raises(KeyboardInterrupt):
            fresh_import(monkeypatch)


class TestTree:
    def test_default_root_lists_visible_folders_only(self, vesk, drop):
        out = vesk / "output"
        mkdirs(out, "beta/cut", "Alpha/Images", "Alpha/_DELIVERY", "Alpha/3D", "alpha/.git",
               "alpha/_strips", "alpha/Video", "alpha/SOUND", "alpha/_workflows",
               "alpha/_Reports", "alpha/.hidden", "alpha/notes")
        (out / "alpha" / "readme.txt").write_text("a file is never listed")
        (out / "zeta.txt").write_text("neither here")
        answer = tree()
        assert answer == {
            "tree": folder(out, folder(out / "Alpha"),
                           folder(out / "alpha", folder(out / "alpha" / "notes")),
                           folder(out / "beta", folder(out / "beta" / "cut"))),
            "root": str(out), "current_abs": "", "recents": []}

    def test_vesk_root_is_trimmed(self, projects):
        answer = tree()
        assert answer["root"] == str(projects)
        assert [c["name"] for c in answer["tree"]["children"]] == ["Film", "Spot"]

    def test_depth_limit(self, projects):
        mkdirs(projects, "Spot/1/2/3/4/5/6/7")
        level = tree()["tree"]
        for name in ("Spot", "1", "2", "3", "4"):
            (level,) = [c for c in level["children"] if c["name"] == name]
        # "5" lies six levels below the root: listed, but its own folder "6" is not.
        assert level["path"] == str(projects / "Spot/1/2/3/4")
        assert level["children"] == [folder(projects / "Spot/1/2/3/4/5")]

    @pytest.mark.parametrize("params, listed", [
        ({"root": "{elsewhere}"}, "{elsewhere}"),
        ({"root": "  {elsewhere}\t"}, "{elsewhere}"),
        ([("root", "{elsewhere}"), ("root", "{projects}/Film")], "{elsewhere}"),
        ({"root": "{elsewhere}/file.txt"}, "{projects}"),
        ({"root": "{elsewhere}/missing"}, "{projects}"),
        ({"root": "   "}, "{projects}"),
        ({"root": "{elsewhere}/" + "n" * 300}, "{projects}"),  # a name the system refuses
        ({"root": "{elsewhere}" + "/d" * 2100}, "{projects}"),  # a path the system refuses
        ({"other": "{elsewhere}"}, "{projects}"),
        ({"root": "rel"}, "rel"),
    ])
    def test_query_root(self, projects, tmp_path, vesk, monkeypatch, params, listed):
        elsewhere = tmp_path / "elsewhere"
        mkdirs(elsewhere, "Reel")
        (elsewhere / "file.txt").write_text("x")
        monkeypatch.chdir(tmp_path)
        mkdirs(tmp_path, "rel/sub")
        (vesk / ".last_project").write_text("/projects/Film", encoding="utf-8")
        fill = dict(elsewhere=elsewhere, projects=projects)
        items = params.items() if isinstance(params, dict) else params
        answer = tree([(k, v.format(**fill)) for k, v in items])
        assert answer["root"] == listed.format(**fill)
        assert answer["tree"]["path"] == listed.format(**fill)
        assert answer["current_abs"] == str(projects / "Film")
        if listed == "rel":
            assert answer["tree"]["children"] == [{"name": "sub", "path": "rel/sub", "children": []}]

    @pytest.mark.parametrize("text, expected", [
        ("{projects}/Spot\n", "{projects}/Spot"),
        ("/projects/Film/shots/010", "{projects}/Film/shots/010"),
        ("\\projects\\Film\\shots", "{projects}/Film/shots"),
        ("  /projects/Film  \r\n", "{projects}/Film"),
        ("/projects", ""),
        ("/archive/Film", ""),
        ("/projects/Gone", ""),
        ("{projects}/Gone", ""),
        ("", ""),
        (b"\xff\xfe not utf-8", ""),
    ])
    def test_current_project(self, projects, vesk, text, expected):
        path = vesk / ".last_project"
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text.format(projects=projects), encoding="utf-8")
        assert tree()["current_abs"] == expected.format(projects=projects)

    @pytest.mark.parametrize("content, expected", [
        ('["{projects}/Spot", "{projects}/Gone", "{projects}/Film/shots"]',
         ["{projects}/Spot", "{projects}/Film/shots"]),
        ('["{projects}/Film/shots", "{projects}/Spot", "{projects}/x.txt"]',
         ["{projects}/Film/shots", "{projects}/Spot"]),
        ('["{projects}/Spot", 7]', []),
        ('["{projects}/Spot", null]', []),
        ("not json", []),
        ("[]", []),
    ])
    def test_recents(self, projects, vesk, content, expected):
        (projects / "x.txt").write_text("a file")
        (vesk / ".vesk_recents").write_text(content.replace("{projects}", str(projects)))
        assert tree()["recents"] == [e.format(projects=projects) for e in expected]

    @pytest.mark.skipif(os.geteuid() == 0, reason="root may list any folder")
    def test_unlistable_folder_has_no_children(self, projects):
        mkdirs(projects, "Locked/inside", "Zed")
        (projects / "Locked").chmod(0)
        try:
            children = tree()["tree"]["children"]
        finally:
            (projects / "Locked").chmod(0o755)
        assert [c["name"] for c in children] == ["Film", "Locked", "Spot", "Zed"]
        assert children[1]["children"] == []

    @pytest.mark.parametrize("method, error, status", [
        ("iterdir", PermissionError(13, "Permission denied"), 200),
        ("is_dir", PermissionError(13, "Permission denied"), 200),
        ("iterdir", OSError(5, "Input/output error"), 500),
    ])
    def test_only_permission_errors_are_absorbed(
            self, projects, monkeypatch, method, error, status):
        """A folder refusing its listing keeps no children; an entry refusing its test ends
        its folder's listing; any other error fails the request."""
        mkdirs(projects, "Film/a", "Film/b-denied/c", "Film/d")
        real = getattr(pathlib.Path, method)

        def guarded(self, *args, **kwargs):
            if self.name == "b-denied":
                raise error
            return real(self, *args, **kwargs)

        monkeypatch.setattr(pathlib.Path, method, guarded)
        code, _, answer = fetch()
        assert code == status
        if status == 500:
            return
        film, spot = answer["tree"]["children"]
        expected = ["a", "b-denied", "d", "shots"] if method == "iterdir" else ["a"]
        assert [c["name"] for c in film["children"]] == expected
        assert [c["children"] for c in film["children"] if c["name"] == "b-denied"] in ([[]], [])
        assert spot["name"] == "Spot"

    @pytest.mark.parametrize("setup", ["no root at all", "root names a missing folder",
                                       "root names a file"])
    def test_unusable_root_is_the_servers_error(self, tmp_path, vesk, drop, setup):
        if setup == "root names a missing folder":
            (vesk / ".vesk_root").write_text(str(tmp_path / "gone"))
        elif setup == "root names a file":
            (tmp_path / "a file").write_text("x")
            (vesk / ".vesk_root").write_text(str(tmp_path / "a file"))
        status, _, body = fetch({"root": str(tmp_path / "also-gone")})
        assert status == 500 and "Internal Server Error" in body
