-- How many RMAN sessions the database has: a count, 0 when none runs.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select count(*) from v$session where program like 'rman%';
