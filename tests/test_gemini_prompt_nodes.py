"""The prompt tools: the enhancer and translate nodes, the one request of `_call_gemini`, the
cleaning of its answer and the rule that a prompt call never fails the node."""

import subprocess
import sys

import pytest

from conftest import GOOGLE_KEY, load, printed
from google_answers import key_leaks, refused_key_error, shown, text_answer

pn = load("gemini_prompt_nodes")
MODEL = "gemini-3-flash-preview"
MISSING_KEY = ("[Vesk Prompt Tools] Google API key not found.\n"
               "Configure Google API key in Vesk's Config tab.")
ENHANCER, TRANSLATE = "[Vesk Prompt Enhancer] ", "[Vesk Translate] "


def enhance(prompt, action="enhance"):
    return pn.VeskPromptEnhancerNode().process(prompt=prompt, action=action)


def translate(prompt):
    return pn.VeskTranslateNode().translate(prompt=prompt)


class Mute(Exception):
    """An error whose text cannot be read."""

    def __str__(self):
        raise ValueError("no text")


def failing_install(monkeypatch):
    """google-genai cannot be imported and its installer fails."""
    def refuse(args, **kwargs):
        raise subprocess.CalledProcessError(1, ["pip"], b"", b"No module named pip")

    monkeypatch.setitem(sys.modules, "google", None)
    monkeypatch.setattr(subprocess, "run", refuse)


@pytest.fixture
def answer(genai):
    """The service answers `genai.text` (set by the test) to every request."""
    genai.text = "a richer prompt"
    genai.content = lambda request: text_answer(genai.text)
    return genai


class TestModule:
    def test_globals_in_load_order(self):
        names = [n for n in vars(pn) if not n.startswith("__")]
        assert names == ["Path", "sys", "_get_vesk_key", "MODEL_ID", "_ensure_google_genai",
                         "_build_client", "_call_gemini", "SYSTEM_ENHANCE", "SYSTEM_SHORTEN",
                         "VeskPromptEnhancerNode", "SYSTEM_TRANSLATE", "VeskTranslateNode",
                         "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert pn.MODEL_ID == MODEL

    def test_system_instructions(self):
        lines = pn.SYSTEM_ENHANCE.split("\n")
        assert len(lines) == 8
        assert lines[0].startswith("You are a world-class AI image prompt engineer")
        assert lines[0].endswith("Rules you MUST follow:")
        assert lines[4] == ("- Add art or photography terminology where it naturally fits (e.g. "
                            "'shallow depth of field', 'chiaroscuro lighting', 'rule of thirds', "
                            "'volumetric fog').")
        assert lines[7] == "- Return ONLY the enhanced prompt. No quotes, no preamble, no commentary."
        assert pn.SYSTEM_SHORTEN == (
            "You are an expert at condensing AI image prompts. Shorten the following prompt to "
            "its essential keywords and style descriptors. Keep the most visually important "
            "terms. Return ONLY the shortened prompt, no explanations, no quotes.")
        assert pn.SYSTEM_TRANSLATE == (
            "You are a translator specialized in AI image generation prompts. Translate the "
            "following prompt to English, preserving all technical and descriptive terms "
            "exactly. If the prompt already contains English technical terms (camera lenses, "
            "style names, lighting terms), keep them as-is. Return ONLY the translated prompt, "
            "no explanations, no quotes.")

    @pytest.mark.parametrize("cls, function, inputs", [
        ("VeskPromptEnhancerNode", "process", {"required": {
            "prompt": ("STRING", {"multiline": True, "default": ""}),
            "action": (["enhance", "shorten"],)}}),
        ("VeskTranslateNode", "translate", {"required": {
            "prompt": ("STRING", {"multiline": True, "default": ""})}}),
    ])
    def test_classes(self, cls, function, inputs):
        node = getattr(pn, cls)
        assert node.__bases__ == (object,)
        assert repr(node.INPUT_TYPES()) == repr(inputs)
        node.INPUT_TYPES()["required"]["prompt"][1]["default"] = "x"
        assert repr(node.INPUT_TYPES()) == repr(inputs)
        members = [n for n in vars(node) if not n.startswith("__")]
        assert members == ["INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION",
                           "CATEGORY", function]
        assert (node.RETURN_TYPES, node.RETURN_NAMES, node.FUNCTION, node.CATEGORY) == (
            ("STRING",), ("prompt",), function, "Vesk Bridge 🚀/Google/Tools")
        assert not hasattr(node, "OUTPUT_NODE") and "__init__" not in vars(node)

    def test_mappings(self):
        assert pn.NODE_CLASS_MAPPINGS == {"VeskPromptEnhancerNode": pn.VeskPromptEnhancerNode,
                                          "VeskTranslateNode": pn.VeskTranslateNode}
        assert pn.NODE_DISPLAY_NAME_MAPPINGS == {"VeskPromptEnhancerNode": "Vesk — Prompt Enhancer",
                                                 "VeskTranslateNode": "Vesk — Translate"}


class TestCallGemini:
    def test_one_request_with_its_config_and_a_new_client_each_call(self, answer, capsys):
        assert pn._call_gemini("be brief", "un chat") == "a richer prompt"
        pn._call_gemini("be brief", "un chat")
        [(method, keywords), _] = answer.requests
        assert method == "generate_content"
        assert [k for k, _ in keywords] == ["model", "contents", "config"]
        keywords = dict(keywords)
        assert (keywords["model"], keywords["contents"]) == (MODEL, "un chat")
        assert keywords["config"].given == [("system_instruction", "be brief"),
                                            ("temperature", 0.8), ("max_output_tokens", 1024)]
        assert answer.clients == [[("vertexai", True), ("api_key", GOOGLE_KEY)]] * 2
        assert printed(capsys) == []

    @pytest.mark.parametrize("text, cleaned", [
        ('  "a cat on a roof"  \n', "a cat on a roof"),
        ("\"'a cat'\"", "a cat"),                  # single quotes inside double: both go
        ("'\"a cat\"'", '"a cat"'),                # double inside single: the double stay
        ('" a cat "', " a cat "),                  # whitespace is stripped only once, first
        ('""a cat"', "a cat"),
        ("plain text", "plain text"),
        ("   \n\t ", "un chat"),                    # nothing left: the prompt comes back
        ('""""', "un chat"),
        ("'' \"\"", " "),                   # a blank between the pairs stays
    ])
    def test_cleaning(self, answer, text, cleaned):
        answer.text = text
        assert pn._call_gemini("s", "un chat") == cleaned

    def test_errors_pass(self, genai):
        genai.content = ConnectionError("no route")
        with pytest.raises(ConnectionError):
            pn._call_gemini("s", "p")


class TestNodes:
    @pytest.mark.parametrize("call", [enhance, translate])
    @pytest.mark.parametrize("prompt", ["", "   ", " \n\t\n "])
    def test_blank_prompt_comes_back_without_request_or_line(self, answer, capsys, call, prompt):
        assert call(prompt) == (prompt,)
        assert answer.requests == [] and printed(capsys) == []

    @pytest.mark.parametrize("action, system", [
        ("enhance", "SYSTEM_ENHANCE"), ("shorten", "SYSTEM_SHORTEN"), ("other", "SYSTEM_SHORTEN"),
    ])
    def test_action_picks_the_instruction(self, answer, capsys, action, system):
        assert enhance("a short one", action) == ("a richer prompt",)
        config = dict(answer.requests[0][1])["config"]
        assert config.system_instruction == getattr(pn, system)
        assert printed(capsys) == [f"{ENHANCER}action={action} | input: a short one...",
                                   f"{ENHANCER}output: a richer prompt..."]

    @pytest.mark.parametrize("call, args, system, line", [
        (lambda *a: pn.VeskPromptEnhancerNode().process(*a), ("a fox", "shorten"),
         "SYSTEM_SHORTEN", f"{ENHANCER}action=shorten | input: a fox..."),
        (lambda *a: pn.VeskTranslateNode().translate(*a), ("un renard",), "SYSTEM_TRANSLATE",
         f"{TRANSLATE}input: un renard..."),
    ], ids=["enhancer", "translate"])
    def test_every_parameter_in_its_place_when_called_positionally(self, answer, capsys, call,
                                                                   args, system, line):
        assert call(*args) == ("a richer prompt",)
        keywords = dict(answer.requests[0][1])
        assert keywords["contents"] == args[0]
        assert keywords["config"].system_instruction == getattr(pn, system)
        assert printed(capsys)[0] == line

    def test_translate_line_and_instruction(self, answer, capsys):
        answer.text = "a cat on a roof"
        assert translate("un chat sur un toit") == ("a cat on a roof",)
        assert dict(answer.requests[0][1])["config"].system_instruction == pn.SYSTEM_TRANSLATE
        assert printed(capsys) == [f"{TRANSLATE}input: un chat sur un toit...",
                                   f"{TRANSLATE}output: a cat on a roof..."]

    def test_lines_cut_at_sixty_characters(self, answer, capsys):
        prompt = "é" * 59 + "🚀" + "tail"
        answer.text = "ü" * 70
        assert translate(prompt) == ("ü" * 70,)
        assert printed(capsys) == [f"{TRANSLATE}input: {'é' * 59}🚀...",
                                   f"{TRANSLATE}output: {'ü' * 60}..."]

    def test_an_empty_answer_gives_the_prompt_as_output(self, answer, capsys):
        answer.text = ' "" '
        assert enhance("keep me") == ("keep me",)
        assert printed(capsys)[-1] == f"{ENHANCER}output: keep me..."

    @pytest.mark.parametrize("failure, before, error, requests", [
        pytest.param(lambda genai, core, mp: core.keys.__setitem__("GOOGLE_CLOUD_API_KEY", ""),
                     [], MISSING_KEY, 0, id="missing-key"),
        pytest.param(lambda genai, core, mp: setattr(genai, "content", TimeoutError("deadline")),
                     [], "deadline", 1, id="request"),
        pytest.param(lambda genai, core, mp: setattr(genai, "content", text_answer(None)),
                     [], "'NoneType' object has no attribute 'strip'", 1, id="no-text"),
        pytest.param(lambda genai, core, mp: setattr(genai, "content", lambda r: object()),
                     [], "'object' object has no attribute 'text'", 1, id="no-text-attribute"),
        pytest.param(lambda genai, core, mp: setattr(genai, "content", Mute()),
                     [], "<exception str() failed>", 1, id="error-without-text"),
        pytest.param(lambda genai, core, mp: setattr(genai, "content", MemoryError()),
                     [], "", 1, id="memory"),
        pytest.param(lambda genai, core, mp: mp.setattr(pn, "_call_gemini", lambda s, p: 5),
                     [], "'int' object is not subscriptable", 0, id="output-line"),
        pytest.param(lambda genai, core, mp: failing_install(mp),
                     ["[Vesk Bridge] Installing compatible google-genai version..."],
                     "Command '['pip']' returned non-zero exit status 1.", 0,
                     id="install"),
    ])
    @pytest.mark.parametrize("call, tag", [(enhance, ENHANCER), (translate, TRANSLATE)])
    def test_any_exception_prints_the_error_line_and_the_prompt_goes_on(
            self, answer, core, monkeypatch, capsys, failure, before, error, requests, call,
            tag):
        failure(answer, core, monkeypatch)
        assert call("a fox") == ("a fox",)
        assert printed(capsys)[1:] == before + f"{tag}Error: {error}".splitlines()
        assert len(answer.requests) == requests

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_interrupts_are_not_caught(self, genai, error):
        genai.content = error()
        with pytest.raises(error):
            enhance("a fox")

    def test_the_key_is_never_printed(self, answer, capsys):
        enhance("a fox")
        translate("un renard")
        assert GOOGLE_KEY not in capsys.readouterr().out

    def test_a_blank_key_hides_nothing_in_the_error_line(self, genai, core, capsys):
        core.keys["GOOGLE_CLOUD_API_KEY"] = "  "
        genai.content = refused_key_error("  ")
        assert translate("a fox") == ("a fox",)
        assert printed(capsys)[-1] == (
            f"{TRANSLATE}Error: 400 API_KEY_INVALID: API key '  ' not valid")

    @pytest.mark.parametrize("call, tag", [(enhance, ENHANCER), (translate, TRANSLATE)])
    @pytest.mark.parametrize("make, text", key_leaks(GOOGLE_KEY))
    def test_neither_the_error_line_nor_an_interrupt_shows_the_key(self, genai, capsys, call,
                                                                   tag, make, text):
        error = make()
        genai.content = error
        if isinstance(error, Exception):
            assert call("a fox") == ("a fox",)
            assert printed(capsys)[-1] == f"{tag}Error: {text}"
        else:
            with pytest.raises(type(error)) as err:
                call("a fox")
            assert str(err.value) == text
            assert GOOGLE_KEY not in shown(err.value) and "[redacted]" in shown(err.value)
            assert GOOGLE_KEY not in capsys.readouterr().out
