"""The library's request and answer types that the nodes build or read.

Like the library's models they take keyword arguments only and refuse unknown fields; each
keeps the keywords it was given, in order, in `given`.
"""

import enum


class _Model:
    FIELDS = ()

    def __init__(self, **given):
        unknown = [name for name in given if name not in self.FIELDS]
        if unknown:
            raise ValueError(f"{type(self).__name__}: extra fields not permitted: {unknown}")
        self.given = list(given.items())
        for name in self.FIELDS:
            setattr(self, name, given.get(name))

    def __eq__(self, other):
        return type(self) is type(other) and self.given == other.given

    def __repr__(self):
        inner = ", ".join(f"{name}={value!r}" for name, value in self.given)
        return f"{type(self).__name__}({inner})"


class Blob(_Model):
    FIELDS = ("data", "mime_type")


class FileData(_Model):
    FIELDS = ("file_uri", "mime_type")


class Part(_Model):
    FIELDS = ("text", "inline_data", "file_data", "thought")

    @classmethod
    def from_text(cls, *, text):
        return cls(text=text)

    @classmethod
    def from_uri(cls, *, file_uri, mime_type=None):
        return cls(file_data=FileData(file_uri=file_uri, mime_type=mime_type))

    @classmethod
    def from_bytes(cls, *, data, mime_type):
        return cls(inline_data=Blob(data=data, mime_type=mime_type))


class Content(_Model):
    FIELDS = ("parts", "role")


class FinishReason(str, enum.Enum):
    FINISH_REASON_UNSPECIFIED = "FINISH_REASON_UNSPECIFIED"
    STOP = "STOP"
    MAX_TOKENS = "MAX_TOKENS"
    SAFETY = "SAFETY"
    RECITATION = "RECITATION"
    OTHER = "OTHER"
    PROHIBITED_CONTENT = "PROHIBITED_CONTENT"
    IMAGE_SAFETY = "IMAGE_SAFETY"


class Candidate(_Model):
    FIELDS = ("content", "finish_reason", "index")


class GenerateContentResponse(_Model):
    FIELDS = ("candidates",)

    @property
    def text(self):
        """The text parts of the first candidate joined, or None when there are none."""
        if not self.candidates or not self.candidates[0].content:
            return None
        texts = [p.text for p in self.candidates[0].content.parts or [] if p.text is not None]
        return "".join(texts) if texts else None


class ImageConfig(_Model):
    FIELDS = ("aspect_ratio", "image_size", "output_mime_type", "output_compression_quality")


class GenerateContentConfig(_Model):
    FIELDS = ("system_instruction", "temperature", "top_p", "top_k", "candidate_count",
              "max_output_tokens", "stop_sequences", "seed", "safety_settings",
              "response_modalities", "image_config")


class GenerateImagesConfig(_Model):
    FIELDS = ("number_of_images", "output_mime_type", "aspect_ratio", "person_generation",
              "image_size", "negative_prompt", "guidance_scale", "seed", "safety_filter_level",
              "include_rai_reason", "add_watermark", "enhance_prompt")


class Image(_Model):
    FIELDS = ("image_bytes", "mime_type", "gcs_uri")


class GeneratedImage(_Model):
    FIELDS = ("image", "rai_filtered_reason")


class GenerateImagesResponse(_Model):
    FIELDS = ("generated_images",)
