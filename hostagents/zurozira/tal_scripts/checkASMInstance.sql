-- How many data files lie in ASM.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select count(*) from v$datafile where name like '+%';
