-- The ASM disk groups of the data files.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select distinct substr(name, 2, instr(name, '/') - 2) from v$datafile where name like '+%';
