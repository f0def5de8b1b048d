-- Ends the RMAN session &1 (<sid>,<serial#>).
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
alter system kill session '&1' immediate;
