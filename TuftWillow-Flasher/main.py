"""TuftWillow Flasher entry script."""

from tuftwillow import dpi

# DPI awareness must be set before Tk creates any window.
dpi.enable()

from tuftwillow.environment import configure  # noqa: E402
from tuftwillow.ui import App  # noqa: E402


def main() -> None:
    configure()
    App().mainloop()


if __name__ == "__main__":
    main()
