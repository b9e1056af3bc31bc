"""The Google client start-up that the three Google modules share: the library check with its
first-use install, and the Vertex AI mode client built from the Google key."""

import subprocess
import sys
import types

import pytest

import _core
from conftest import GOOGLE_KEY, load, printed
from fresh_error import is_raised

MODULES = ["gemini_image_pro", "imagen_generate", "gemini_prompt_nodes"]
NOTICE = "[Vesk Bridge] Installing compatible google-genai version..."
COMMAND = [sys.executable, "-m", "pip", "install", "google-genai==1.16.0"]
NO_PIP = subprocess.CalledProcessError(
    1, COMMAND, output=b"", stderr=b"/usr/bin/python3: No module named pip")

MISSING_KEY = {
    "gemini_image_pro": ("[Vesk Nano Banana] No Google API key found.\n"
                         "Configure Google API key in Vesk's Config tab."),
    "gemini_prompt_nodes": ("[Vesk Prompt Tools] Google API key not found.\n"
                            "Configure Google API key in Vesk's Config tab."),
}


@pytest.fixture(params=MODULES)
def module(request):
    return load(request.param)


@pytest.fixture(params=sorted(MISSING_KEY))
def builder(request):
    return load(request.param)


class TestEnsureGoogleGenai:
    def test_present_library_is_returned_without_installing(self, module, genai, monkeypatch,
                                                            capsys):
        monkeypatch.setattr(subprocess, "run", None)  # any install attempt would fail loudly
        assert module._ensure_google_genai() is sys.modules["google.genai"]
        assert module._ensure_google_genai.__doc__ is None
        assert printed(capsys) == []

    def test_missing_library_is_installed_with_the_pinned_requirement(self, module, no_genai,
                                                                       capsys):
        library = module._ensure_google_genai()
        assert library is sys.modules["google.genai"] and hasattr(library, "Client")
        # The running interpreter's installer as an argument list: no shell, output captured.
        assert no_genai.calls == [(COMMAND, {"check": True, "capture_output": True})]
        assert printed(capsys) == [NOTICE]

    def test_a_library_without_client_is_installed_and_not_checked_again(self, module, genai,
                                                                          monkeypatch, capsys):
        library = sys.modules["google.genai"]
        monkeypatch.delattr(library, "Client")
        calls = []
        monkeypatch.setattr(subprocess, "run", lambda args, **kw: calls.append((args, kw)))
        assert module._ensure_google_genai() is library
        assert calls == [(COMMAND, {"check": True, "capture_output": True})]
        assert printed(capsys) == [NOTICE]

    class Broken(types.ModuleType):
        """A `google` package whose genai module fails when its Client is read."""

        def __init__(self, error):
            super().__init__("google")
            self.genai = self
            self.error = error

        def __getattr__(self, name):
            if name == "Client":
                raise self.error
            raise AttributeError(name)

    @pytest.mark.parametrize("error", [RuntimeError("init failed"), ImportError("half-built")])
    def test_any_exception_starts_the_installer(self, module, no_genai, error):
        sys.modules["google"] = self.Broken(error)
        no_genai.installs = False
        assert module._ensure_google_genai() is sys.modules["google"]
        assert len(no_genai.calls) == 1

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_interrupts_pass_without_installing(self, module, no_genai, error):
        sys.modules["google"] = self.Broken(error())
        with pytest.raises(error):
            module._ensure_google_genai()
        assert no_genai.calls == []

    def test_failing_installer_raises_each_run_and_keeps_its_output_off_the_console(
            self, module, no_genai, capsys):
        no_genai.error = NO_PIP
        for _ in range(2):
            with pytest.raises(subprocess.CalledProcessError) as err:
                module._ensure_google_genai()
            assert is_raised(err.value, NO_PIP)
        # Nothing is remembered between runs: the notice and the attempt come again.
        assert printed(capsys) == [NOTICE, NOTICE] and len(no_genai.calls) == 2

    def test_an_installer_that_cannot_start_raises_its_error(self, module, no_genai):
        no_genai.error = FileNotFoundError(2, "No such file or directory")
        with pytest.raises(FileNotFoundError):
            module._ensure_google_genai()

    def test_a_second_failing_import_raises(self, module, no_genai):
        no_genai.installs = False
        with pytest.raises(ImportError, match="google"):
            module._ensure_google_genai()
        assert len(no_genai.calls) == 1


class TestBuildClient:
    def test_vertex_ai_client_with_the_key_alone(self, builder, genai, capsys):
        library = builder._ensure_google_genai()
        first = builder._build_client(library)
        second = builder._build_client(library)
        assert isinstance(first, library.Client) and first is not second
        assert genai.clients == [[("vertexai", True), ("api_key", GOOGLE_KEY)]] * 2
        assert builder._build_client.__doc__ is None
        assert GOOGLE_KEY not in capsys.readouterr().out

    def test_a_blank_key_is_truthy_and_handed_over_unchanged(self, builder, genai, core):
        core.keys["GOOGLE_CLOUD_API_KEY"] = "  key  "
        builder._build_client(builder._ensure_google_genai())
        assert genai.clients == [[("vertexai", True), ("api_key", "  key  ")]]

    @pytest.mark.parametrize("key", [None, "", 0])
    def test_a_missing_key_raises_the_modules_message(self, builder, genai, core, key):
        core.keys["GOOGLE_CLOUD_API_KEY"] = key
        with pytest.raises(ValueError) as err:
            builder._build_client(builder._ensure_google_genai())
        assert str(err.value) == MISSING_KEY[builder.__name__.split(".")[-1]]
        assert genai.clients == []

    def test_the_key_is_read_at_call_time_through_the_module_global(self, builder, genai,
                                                                     monkeypatch):
        names = []
        monkeypatch.setattr(builder, "_get_vesk_key", lambda name: names.append(name) or "k2")
        builder._build_client(builder._ensure_google_genai())
        assert names == ["GOOGLE_CLOUD_API_KEY"]
        assert genai.clients == [[("vertexai", True), ("api_key", "k2")]]

    def test_errors_of_the_key_lookup_the_truth_test_and_the_client_pass(self, builder, genai,
                                                                        core, monkeypatch):
        class NoTruth:
            def __bool__(self):
                raise LookupError("no truth")

        core.keys["GOOGLE_CLOUD_API_KEY"] = NoTruth()
        with pytest.raises(LookupError, match="no truth"):
            builder._build_client(builder._ensure_google_genai())
        monkeypatch.setattr(_core, "state", None)  # _get_vesk_key itself fails
        with pytest.raises(AttributeError):
            builder._build_client(builder._ensure_google_genai())

    def test_client_errors_pass(self, builder, genai):
        class Library:
            class Client:
                def __init__(self, **options):
                    raise PermissionError("refused")

        with pytest.raises(PermissionError, match="refused"):
            builder._build_client(Library)
