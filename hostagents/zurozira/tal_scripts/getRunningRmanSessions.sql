-- The RMAN sessions: <sid>,<serial#> each.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select sid || ',' || serial# from v$session where program like 'rman%';
