"""The report on ramsweep runs: reading (reader), the figures of runs and
fleets (figures), and their renderings as text and JSON lines (text) and
as the fleet page (page)."""
