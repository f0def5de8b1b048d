-- How many data files are in hot-backup mode: a count, 0 when none is.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select count(*) from v$backup where status = 'ACTIVE';
