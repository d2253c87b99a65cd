"""The report on ramsweep runs: ramsweep's output described once (lines),
read into runs (run, reader), each judged by the one verdict (verdict),
its figures (figures) rendered as text and JSON lines (text), the fleet
phone by phone (phones) as a page (page) or a table (csv_table); what is
read (sources, parts) is read a unit at a time (units), on every core
(pool). docs/ARCHITECTURE.md lists the modules in their layers."""
