"""TuftWillow Flasher: firmware analysis and board programming."""

__version__ = "0.2.0"
