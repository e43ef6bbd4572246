"""The words the unit shows for what its remote status record carries as indices and codes: the
interface captions, the attenuator steps and the error list's two lines. The page shows these so
that it reads as the unit's screen does; a test compares them with the program's own tables."""

# Interface captions by interface mode (0 generic, 1 EXT IO, 2 FT-817).
MODE_CAPTIONS = ["Generic", "QXRBIX", " FT-817"]
# Attenuator captions by step; the screen writes "Att <caption>dB", or "Att StdBy" in stand-by.
ATT_STEPS = ["0", "2", "3", "5", "StdBy"]
# The error list's texts by code: (first line, second line). Code 25 names the EXT IO port.
ERRORS = {
    0: ("1-High", "temperature"), 1: ("HI SWR", "error"), 2: ("1-High", "temperature"),
    3: ("PWR IN", "error"), 4: ("Comm", "warn "), 5: ("Remote warn", "Usb"), 6: ("Audio", "not found"),
    7: ("BIX mode", "not activated"), 8: ("BIX EXTIO", "warning"), 9: ("Audio read", "warning"),
    10: ("Audio write", "warning"), 11: ("Web socket", "warning"), 12: ("Auto Tune", "timeout"),
    13: ("Auto Tune", "SWR warning"), 14: ("Auto Tune", "BIX aborts"), 15: ("Error", "---"),
    16: ("Micro Reset", "warning"), 17: ("CMD not", "available"), 18: ("Auto Tune", "Max SWR"),
    19: ("Band warn", "StdBy"), 20: ("Remote warn", "Cat"), 21: ("2-High", "temperature"),
    22: ("2-High", "temperature"), 23: ("2-Warning", "temperature"), 24: ("2-Warning", "temperature"),
    25: ("Error Open", None), 26: ("Error", "Soket Close"), 27: ("Auto Tune", "Low Pwr"),
}


def error_text(code, ser_port="/dev/TARQSER"):
    """The two lines of an error code as one text; None for no error."""
    if code is None:
        return None
    lines = ERRORS.get(code)
    if lines is None:
        return f"code {code}"
    return " ".join(part.strip() for part in (lines[0], lines[1] if lines[1] is not None else ser_port))


def attenuator_text(step, stand_by):
    if stand_by:
        return "Att StdBy"
    if isinstance(step, int) and 0 <= step < len(ATT_STEPS):
        return f"Att {ATT_STEPS[step]}dB"
    return f"Att {step}"


def tuner_text(code):
    return {"B": "Atu: ByP", "T": "Atu: On", "N": "ATU Installed: No"}.get(code, f"Atu: {code}")


def mode_text(code):
    return MODE_CAPTIONS[int(code)].strip() if str(code) in ("0", "1", "2") else str(code)


def status_rows(st, ser_port="/dev/TARQSER"):
    """A decoded status record (remoteclient.decode_status) as the unit's words: [label, text]."""
    antenna = st.get("antenna")
    return [
        ["Band", st.get("band") or "----"],
        ["Interface", mode_text(st.get("mode"))],
        ["Attenuator", attenuator_text(st.get("attenuator"), st.get("ampBypass"))],
        ["Antenna", f"Ant {antenna + 1}" if isinstance(antenna, int) else f"Ant {antenna}"],
        ["Tuner", tuner_text(st.get("tuner")) + (" (tuning)" if st.get("tuning") else "")],
        ["SWR", "SWR:%.2f" % st.get("swr", 0.0)],
        ["Forward", "%.1fW" % st.get("fwdPower", 0.0)],
        ["PWR IN", "%.1f" % st.get("pwrIn", 0.0)],
        ["Temperature", "%.1f\u00b0C" % st.get("temperature", 0.0)],
        ["PA Voltage", "%.1fV" % st.get("voltage", 0.0)],
        ["Current", "%04.1fA" % st.get("current", 0.0)],
        ["Bank", f"BANK{st.get('bank')}"],
        ["Error", error_text(st.get("error"), ser_port) or "none"],
        ["Version", st.get("version") or ""],
    ]
