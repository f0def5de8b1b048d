-- The server process ids of the RMAN sessions, one a line: what orakill takes.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select p.spid from v$process p, v$session s where p.addr = s.paddr and s.program like 'rman%';
